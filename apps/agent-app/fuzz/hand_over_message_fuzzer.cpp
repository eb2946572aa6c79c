// Arbitrary bytes as a hand-over message, as the running instance reads them: the URLs read are
// non-empty lines that make up the message's start, and the message of those URLs reads back as
// them. The bytes, cut at NUL bytes, are also taken as URLs to send: they arrive as sent, less
// those the message cannot carry.

#include <QByteArray>
#include <cstdlib>

#include "hand_over_message.h"

using namespace harrowlin::app;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    if (const auto urls = hand_over_message::parse(bytes)) {
        std::string message;
        for (const auto& url : *urls) {
            check(!url.empty() && url.find('\n') == std::string::npos);
            message += url + "\n";
        }
        message += "\n";
        check(bytes.startsWith(QByteArray::fromStdString(message)));
    } else {
        check(!bytes.contains("\n\n") && !bytes.startsWith('\n'));
    }

    std::vector<std::string> sent;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    for (std::size_t start = 0; start <= input.size();) {
        std::size_t end = input.find('\0', start);
        if (end == std::string_view::npos) end = input.size();
        sent.emplace_back(input.substr(start, end - start));
        start = end + 1;
    }
    std::vector<std::string> carried;
    for (const auto& url : sent)
        if (!url.empty() && url.find_first_of("\r\n") == std::string::npos) carried.push_back(url);
    const auto received =
        hand_over_message::parse(QByteArray::fromStdString(hand_over_message::encode(sent)));
    check(received == carried);
    return 0;
}
