/*
 * Checks how the shared server command line is read and refused. The read helper passes a handler
 * that claims only "--name" and takes its value through OptionValue, so it stands in for a
 * program's own options. The refusal helper turns the CommandLineError from reading or from
 * requireServerOptions into its text, so that whole messages can be compared. Further tests cover
 * the relay token key's length and line feed, and how named key and certificate files are read or
 * refused.
 */
#include "harrowlin/program/server_command_line.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "harrowlin/testing/temporary_directory.h"

namespace harrowlin::program {
namespace {

// Reads the arguments with one option of the program's own, "--name VALUE".
ServerCommandLine read(const std::vector<std::string_view>& arguments,
                       std::map<std::string, std::string>* own = nullptr) {
    ServerCommandLine server;
    readServerCommandLine(arguments, server,
                          [&](std::string_view option, const OptionValue& value) {
                              // Returning false hands the option back, which is how "--verbose"
                              // ends as an unknown option.
                              if (option != "--name") return false;
                              // value() takes the next argument; with none left it throws, as the
                              // "--name expects a value" case shows.
                              const std::string taken = value();
                              if (own) (*own)[std::string(option)] = taken;
                              return true;
                          });
    return server;
}

std::string refusal(const std::vector<std::string_view>& arguments) {
    try {
        // read is inside the try, so errors from reading ("--listen expects a value") are caught
        // as well as those of requireServerOptions.
        requireServerOptions(read(arguments));
    } catch (const CommandLineError& error) {
        return error.what();
    }
    return "accepted";
}

TEST(ServerCommandLineTest, ReadsTheServerOptionsAndHandsOnTheProgramsOwn) {
    std::map<std::string, std::string> own;
    const auto server =
        read({"--name", "x", "--listen", "[::1]:8443", "--cert", "c.pem", "--key", "k.pem"}, &own);
    EXPECT_TRUE(server.listen);
    // The brackets around an IPv6 host are removed from the stored host.
    EXPECT_EQ(server.host, "::1");
    EXPECT_EQ(server.port, 8443);
    EXPECT_EQ(server.certificateFile, "c.pem");
    EXPECT_EQ(server.keyFile, "k.pem");
    EXPECT_FALSE(server.showHelp);
    EXPECT_EQ(own["--name"], "x");
    EXPECT_NO_THROW(requireServerOptions(server));
    EXPECT_TRUE(read({"-h"}).showHelp);
    // Without --listen the reader still succeeds with a default host; only requireServerOptions
    // insists on --listen.
    EXPECT_EQ(read({}).host, "127.0.0.1");

    // These cover "8080" with no host, "[::1:80" with no closing bracket, and 65536, which is past
    // the largest port.
    const std::vector<std::pair<std::vector<std::string_view>, std::string>> refused = {
        {{}, "--listen HOST:PORT is required"},
        {{"--listen", "8080"},
         "--listen expects HOST:PORT (an IPv6 host in brackets), not \"8080\""},
        {{"--listen", "[::1:80"},
         "--listen expects HOST:PORT (an IPv6 host in brackets), not \"[::1:80\""},
        {{"--listen", "127.0.0.1:65536"},
         "--listen expects HOST:PORT (an IPv6 host in brackets), not \"127.0.0.1:65536\""},
        {{"--listen", "127.0.0.1:1", "--key", "k.pem"}, "--cert and --key go together"},
        {{"--listen"}, "--listen expects a value"},
        {{"--listen", "127.0.0.1:1", "--name"}, "--name expects a value"},
        {{"--listen", "127.0.0.1:1", "--verbose"}, "unknown option \"--verbose\""},
    };
    for (const auto& [arguments, why] : refused) EXPECT_EQ(refusal(arguments), why);
}

TEST(ServerCommandLineTest, TokenKeyDropsOneLineFeedAndNeedsSixteenBytes) {
    // Only one trailing line feed is dropped: 17 bytes become 16, while with two line feeds one
    // stays and 17 bytes remain; 15 bytes, or none, are refused.
    EXPECT_EQ(relayTokenKey("0123456789abcdef\n").size(), 16u);
    EXPECT_EQ(relayTokenKey("0123456789abcdef\n\n").size(), 17u);
    EXPECT_THROW(relayTokenKey("0123456789abcde\n"), CommandLineError);
    EXPECT_THROW(relayTokenKey(""), CommandLineError);
}

// Files named on the command line are read whole, or refused at once with their name: none of
// them can make the program wait.
TEST(ServerCommandLineTest, NamedFilesAreReadOrRefusedWithoutWaiting) {
    testing::TemporaryDirectory directory;
    std::ofstream(directory / "server.pem") << "chain";
    std::ofstream(directory / "server.key") << "key";
    // One byte more than the 65536-byte limit.
    std::ofstream(directory / "large.key") << std::string(64 * 1024 + 1, 'k');
    // Opening a FIFO for reading would wait for a writer; it has to be refused by its type
    // instead.
    ASSERT_EQ(::mkfifo((directory / "fifo").c_str(), 0600), 0);

    ServerCommandLine server;
    // With no file named there is nothing to read, and this is not an error.
    EXPECT_EQ(readServerTlsFiles(server), std::nullopt);
    server.certificateFile = directory / "server.pem";
    server.keyFile = directory / "server.key";
    const auto files = readServerTlsFiles(server);
    ASSERT_TRUE(files);
    EXPECT_EQ(files->certificateChainPem, "chain");
    EXPECT_EQ(files->privateKeyPem, "key");
    EXPECT_EQ(readKeyFile(directory / "server.key"), "key");

    for (const auto& [name, why] : std::vector<std::pair<std::string, std::string>>{
             {"fifo", "not a regular file"},
             {"", "not a regular file"},
             {"missing", "No such file or directory"},
             {"large.key", "larger than 65536 bytes"}}) {
        const std::string path = directory / name;
        try {
            readKeyFile(path);
            ADD_FAILURE() << path << " was read";
        } catch (const CommandLineError& error) {
            EXPECT_EQ(std::string(error.what()), "cannot read \"" + path + "\": " + why);
        }
    }
    server.keyFile = directory / "fifo";
    // A refused key file makes the whole TLS read fail with the same error type.
    EXPECT_THROW(readServerTlsFiles(server), CommandLineError);
}

}  // namespace
}  // namespace harrowlin::program
