/*
 * JSON reading and writing for protocol messages, with errors that say where they arose. parse
 * drives Boost.JSON's basic_parser with PreciseHandler, which builds the value tree on a
 * value_stack. readSigned, readUnsigned and the Coder decoders then check the kind and range of
 * each value and throw DecodingError with a path taken from Location. JsonWriter appends compact
 * JSON to out_ and places commas itself by looking at the last byte written, so callers only emit
 * keys, values and brackets in order.
 */
#include "harrowlin/protocol/json_coding.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>
#include <charconv>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "harrowlin/protocol/utf8.h"

namespace harrowlin::protocol::json {

namespace bj = boost::json;

// Builds the path recursively from the root, which adds nothing itself; array entries add [n] and
// keys add .name, with no dot before the first key. For example, key items, then index 2, then key
// x gives items[2].x.
std::string Location::path() const {
    if (!parent_) return {};
    std::string text = parent_->path();
    if (index_ != noIndex) {
        text += '[';
        text += std::to_string(index_);
        text += ']';
    } else {
        if (!text.empty()) text += '.';
        text += key_;
    }
    return text;
}

// With root_ "hello", path a[0] and problem "bad", this gives "hello: a[0]: bad"; an empty path
// leaves out the middle part.
std::string Location::describe(std::string_view problem) const {
    std::string text(root_);
    text += ": ";
    const std::string where = path();
    if (!where.empty()) {
        text += where;
        text += ": ";
    }
    text += problem;
    return text;
}

void Location::failDecoding(std::string_view problem) const {
    throw DecodingError(describe(problem));
}

void Location::failEncoding(std::string_view problem) const {
    throw EncodingError(describe(problem));
}

namespace {

// Builds values like Boost.JSON's own parser, except that numbers with a fraction or exponent are
// converted with std::from_chars: the library's fast conversion is not always correctly rounded,
// and a coordinate must read back exactly as it was written.
class PreciseHandler {
  public:
    // The handler interface of basic_parser requires these limits; setting them to the library's
    // own maximum sizes adds no limit of its own.
    static constexpr std::size_t max_object_size = bj::object::max_size();
    static constexpr std::size_t max_array_size = bj::array::max_size();
    static constexpr std::size_t max_key_size = bj::string::max_size();
    static constexpr std::size_t max_string_size = bj::string::max_size();

    // Holds the tree while it is being built. parse hands it the storage first and releases the
    // finished value at the end.
    bj::value_stack stack;

    bool on_document_begin(bj::error_code&) { return true; }
    bool on_document_end(bj::error_code&) { return true; }
    bool on_object_begin(bj::error_code&) { return true; }
    // Containers are assembled only at their end, from the n elements or key/value pairs already
    // pushed, in the way value_stack expects.
    bool on_object_end(std::size_t n, bj::error_code&) {
        stack.push_object(n);
        return true;
    }
    bool on_array_begin(bj::error_code&) { return true; }
    bool on_array_end(std::size_t n, bj::error_code&) {
        stack.push_array(n);
        return true;
    }
    // Pieces of a key or string accumulate on the stack until the final callback pushes the last
    // piece and completes it.
    bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
        stack.push_chars(s);
        return true;
    }
    bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
        stack.push_key(s);
        return true;
    }
    bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
        stack.push_chars(s);
        return true;
    }
    bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
        stack.push_string(s);
        return true;
    }
    // Number text can arrive in pieces; they collect in number_ so that on_double can reread the
    // whole literal.
    bool on_number_part(bj::string_view s, bj::error_code&) {
        number_.append(s.data(), s.size());
        return true;
    }
    // Integers keep the library's exact value; number_ is cleared so the next number starts empty.
    bool on_int64(std::int64_t i, bj::string_view, bj::error_code&) {
        number_.clear();
        stack.push_int64(i);
        return true;
    }
    bool on_uint64(std::uint64_t u, bj::string_view, bj::error_code&) {
        number_.clear();
        stack.push_uint64(u);
        return true;
    }
    // When earlier pieces exist, s holds only the last one, so it is appended to number_ to
    // rebuild the full literal. from_chars then gives the correctly rounded double. Any failure
    // other than an out-of-range result with a finite library value, and any unread characters,
    // stop the parse with exponent_overflow.
    bool on_double(double approximate, bj::string_view s, bj::error_code& ec) {
        std::string_view text(s.data(), s.size());
        if (!number_.empty()) {
            number_.append(s.data(), s.size());
            text = number_;
        }
        double exact = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), exact);
        number_.clear();
        if (error == std::errc::result_out_of_range && std::isfinite(approximate)) {
            // Underflow towards zero: the library's rounding is as good as any here.
            exact = approximate;
        } else if (error != std::errc{} || end != text.data() + text.size()) {
            ec = bj::error::exponent_overflow;
            return false;
        }
        stack.push_double(exact);
        return true;
    }
    bool on_bool(bool b, bj::error_code&) {
        stack.push_bool(b);
        return true;
    }
    bool on_null(bj::error_code&) {
        stack.push_null();
        return true;
    }
    bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
    bool on_comment(bj::string_view, bj::error_code&) { return true; }

  private:
    // Earlier pieces of the number being read; empty between numbers.
    std::string number_;
};

}  // namespace

// Parses one whole document. Passing more=false tells write_some the text is complete, and any
// bytes left after the first value count as extra_data. Every failure is thrown as DecodingError
// prefixed with context.
bj::value parse(std::string_view text, std::string_view context, bj::storage_ptr sp) {
    // Deep enough for any value a newer peer may put under a key this side does not know; the
    // bound keeps a hostile document from costing more than a little.
    bj::parse_options options;
    options.max_depth = kMaxJsonDepth;
    bj::basic_parser<PreciseHandler> parser(options);
    // The stack must receive its storage before any callback pushes to it, so that the tree is
    // allocated from sp.
    parser.handler().stack.reset(std::move(sp));
    bj::error_code ec;
    const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    if (!ec && used < text.size()) ec = bj::error::extra_data;
    if (ec) {
        Location(context).failDecoding("malformed JSON: " + ec.message());
    }
    return parser.handler().stack.release();
}

namespace {

// True when any of the eight bytes is a control character, '"', '\\' or not ASCII. May report a
// block falsely only when it holds one of those anyway.
bool needsCare(std::uint64_t block) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    // (x - 0x01..01) & ~x & 0x80..80 is nonzero when x has a zero byte: a byte of 0x00 becomes
    // 0xFF with its high bit set, and the ~x term keeps bytes whose high bit was already set from
    // counting.
    const auto hasZeroByte = [](std::uint64_t x) { return (x - ones) & ~x & highs; };
    // Terms in order: a set high bit marks a non-ASCII byte; subtracting 0x20 from each byte sets
    // the high bit of bytes below 0x20; and each hasZeroByte finds '"' or '\\', because XOR with
    // the repeated character turns exactly the matching bytes into zero.
    return ((block & highs) | ((block - ones * 0x20) & ~block & highs) |
            hasZeroByte(block ^ (ones * '"')) | hasZeroByte(block ^ (ones * '\\'))) != 0;
}

template <class Number>
void appendNumber(Bytes& out, Number number) {
    // 32 characters is enough for any int64 or uint64 and for the shortest form of a double that
    // to_chars produces.
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, number);
    out.insert(out.end(), buffer, result.ptr);
}

}  // namespace

// A value needs a comma before it unless it opens the text, follows a key, or opens a container.
void JsonWriter::separate() {
    // Nothing has been written since start_, so the first value takes no comma. After beginObject,
    // key sees '{' and adds none; the value that follows sees ':'; the next key sees that value's
    // last byte and adds ','.
    if (out_.size() == start_) return;
    const std::uint8_t last = out_.back();
    if (last != '{' && last != '[' && last != ':') out_.push_back(',');
}

void JsonWriter::null() {
    separate();
    append("null");
}

void JsonWriter::boolean(bool value) {
    separate();
    append(value ? "true" : "false");
}

void JsonWriter::integer(std::int64_t value) {
    separate();
    appendNumber(out_, value);
}

void JsonWriter::unsignedInteger(std::uint64_t value) {
    separate();
    appendNumber(out_, value);
}

void JsonWriter::number(double value) {
    if (!std::isfinite(value)) throw EncodingError("NaN and infinities cannot be written as JSON");
    separate();
    // value == 0 is also true for -0.0; signbit is what tells the two zeros apart.
    if (value == 0 && std::signbit(value)) {
        append("-0.0");  // "-0" would read back as the integer 0 and lose the sign
    } else {
        appendNumber(out_, value);  // shortest text that reads back exactly
    }
}

void JsonWriter::string(std::string_view text) {
    separate();
    appendEscaped(text);
}

// Writes quoted Base64 straight into out_. resize makes room for the encoded text plus both
// quotes, the encoder fills from at + 1, and the last byte becomes the closing quote. For example,
// 3 input bytes give 4 characters, so length is 6.
void JsonWriter::base64(std::span<const std::uint8_t> bytes) {
    separate();
    const std::size_t at = out_.size();
    const std::size_t length = base64EncodedLength(bytes.size()) + 2;
    // Room for the rest of the message too, so that a large block is not copied again.
    out_.reserve(at + length + 1024);
    out_.resize(at + length);
    out_[at] = '"';
    base64EncodeInto(bytes, reinterpret_cast<char*>(out_.data() + at + 1));
    out_.back() = '"';
}

void JsonWriter::beginObject() {
    separate();
    out_.push_back('{');
}

void JsonWriter::key(std::string_view name) {
    separate();
    appendEscaped(name);
    out_.push_back(':');
}

// Closers never call separate(): commas go only before a value or key, so "[1" becomes "[1]".
void JsonWriter::endObject() {
    out_.push_back('}');
}

void JsonWriter::beginArray() {
    separate();
    out_.push_back('[');
}

void JsonWriter::endArray() {
    out_.push_back(']');
}

// Copies bytes that need no change in runs. runStart is the first byte not yet copied, and
// flushRun copies up to a byte that needs an escape or replacement; runStart then moves past that
// byte. Valid UTF-8 sequences stay in the run as they are.
void JsonWriter::appendEscaped(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    // Reserves only for the case with no escapes; escapes can still grow out_ further.
    out_.reserve(out_.size() + size + 2);
    out_.push_back('"');
    std::size_t i = 0;
    std::size_t runStart = 0;
    const auto flushRun = [&](std::size_t end) { out_.insert(out_.end(), p + runStart, p + end); };
    while (i < size) {
        // Runs that need no care are skipped eight bytes at a time and copied whole.
        if (size - i >= 8) {
            std::uint64_t block;
            std::memcpy(&block, p + i, 8);
            if (!needsCare(block)) {
                i += 8;
                continue;
            }
        }
        const unsigned char c = p[i];
        if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
            ++i;
            continue;
        }
        if (c >= 0x80) {
            // A nonzero length means a sequence accepted whole; otherwise only this one byte is
            // replaced by U+FFFD and scanning resumes at the next byte.
            if (const std::size_t length = utf8::sequenceLength(p + i, size - i)) {
                i += length;
                continue;
            }
            flushRun(i);
            append("\xEF\xBF\xBD");  // U+FFFD
        } else {
            flushRun(i);
            switch (c) {
                case '"':
                    append("\\\"");
                    break;
                case '\\':
                    append("\\\\");
                    break;
                case '\b':
                    append("\\b");
                    break;
                case '\f':
                    append("\\f");
                    break;
                case '\n':
                    append("\\n");
                    break;
                case '\r':
                    append("\\r");
                    break;
                case '\t':
                    append("\\t");
                    break;
                default: {
                    static constexpr char kHex[] = "0123456789abcdef";
                    const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0x0F]};
                    out_.insert(out_.end(), escape, escape + sizeof escape);
                }
            }
        }
        // Reached only after an escape or replacement: step past the handled byte and start a new
        // run after it.
        ++i;
        runStart = i;
    }
    flushRun(size);
    out_.push_back('"');
}

// Gives the names used in error messages, with their article; int64 and uint64 both read as "an
// integer". The last return covers any kind the switch does not list.
std::string_view kindName(const bj::value& value) {
    switch (value.kind()) {
        case bj::kind::null:
            return "null";
        case bj::kind::bool_:
            return "a boolean";
        case bj::kind::int64:
        case bj::kind::uint64:
            return "an integer";
        case bj::kind::double_:
            return "a number";
        case bj::kind::string:
            return "a string";
        case bj::kind::array:
            return "an array";
        case bj::kind::object:
            return "an object";
    }
    return "an unknown value";
}

namespace {

// Every caller passes a number, so the default case is reached only with doubles, printed in
// to_chars' shortest form.
std::string numberText(const bj::value& value) {
    switch (value.kind()) {
        case bj::kind::int64:
            return std::to_string(value.get_int64());
        case bj::kind::uint64:
            return std::to_string(value.get_uint64());
        default: {
            char buffer[32];
            const auto result = std::to_chars(buffer, buffer + sizeof buffer, value.get_double());
            return std::string(buffer, result.ptr);
        }
    }
}

[[noreturn]] void failRange(const bj::value& value, const Location& at, std::string_view typeName) {
    at.failDecoding(numberText(value) + " is out of range for " + std::string(typeName));
}

// A double with a fraction gives "2.5 is not an integer"; any other kind, such as a string, gives
// "expected an integer, got a string".
[[noreturn]] void failNotInteger(const bj::value& value, const Location& at) {
    if (value.is_double()) at.failDecoding(numberText(value) + " is not an integer");
    at.failDecoding("expected an integer, got " + std::string(kindName(value)));
}

}  // namespace

std::int64_t readSigned(const bj::value& value, const Location& at, std::int64_t min,
                        std::int64_t max, std::string_view typeName) {
    std::int64_t result = 0;
    switch (value.kind()) {
        case bj::kind::int64:
            result = value.get_int64();
            break;
        case bj::kind::uint64:
            // A uint64 kind only holds values above INT64_MAX, so it can never fit; failRange
            // throws, so control never falls into the next case.
            failRange(value, at, typeName);
        case bj::kind::double_: {
            // A whole number written with a fraction or exponent ("5.0", "1e3") is still an
            // integer.
            const double d = value.get_double();
            if (std::trunc(d) != d) failNotInteger(value, at);
            // The bounds are -2^63 and 2^63 as doubles. The upper test uses >= because 2^63 is
            // just past INT64_MAX, and casting it would be undefined.
            if (d < -9223372036854775808.0 || d >= 9223372036854775808.0)
                failRange(value, at, typeName);
            result = static_cast<std::int64_t>(d);
            break;
        }
        default:
            failNotInteger(value, at);
    }
    // Applies to every kind accepted above; for example, 300 with max 255 throws "300 is out of
    // range for" followed by typeName.
    if (result < min || result > max) failRange(value, at, typeName);
    return result;
}

std::uint64_t readUnsigned(const bj::value& value, const Location& at, std::uint64_t max,
                           std::string_view typeName) {
    std::uint64_t result = 0;
    switch (value.kind()) {
        case bj::kind::int64:
            // Negative values fail before the cast, which would otherwise turn -1 into 2^64-1.
            if (value.get_int64() < 0) failRange(value, at, typeName);
            result = static_cast<std::uint64_t>(value.get_int64());
            break;
        case bj::kind::uint64:
            result = value.get_uint64();
            break;
        case bj::kind::double_: {
            const double d = value.get_double();
            if (std::trunc(d) != d) failNotInteger(value, at);
            // 2^64 is excluded because it exceeds UINT64_MAX. -1.0 fails here, while -0.0 passes
            // the test and gives 0.
            if (d < 0 || d >= 18446744073709551616.0) failRange(value, at, typeName);
            result = static_cast<std::uint64_t>(d);
            break;
        }
        default:
            failNotInteger(value, at);
    }
    if (result > max) failRange(value, at, typeName);
    return result;
}

void Coder<double>::encode(double value, JsonWriter& out, const Location& at) {
    // Checked here as well so the error carries the Location path, which JsonWriter::number's own
    // message does not.
    if (!std::isfinite(value)) at.failEncoding("NaN and infinities cannot be written as JSON");
    out.number(value);
}

// Integers are widened to double, and above 2^53 this can round: 9007199254740993 reads as
// 9007199254740992.
double Coder<double>::decode(const bj::value& in, const Location& at) {
    switch (in.kind()) {
        case bj::kind::double_:
            return in.get_double();
        case bj::kind::int64:
            return static_cast<double>(in.get_int64());
        case bj::kind::uint64:
            return static_cast<double>(in.get_uint64());
        default:
            at.failDecoding("expected a number, got " + std::string(kindName(in)));
    }
}

Bytes Coder<Bytes>::decode(const bj::value& in, const Location& at) {
    const auto* text = in.if_string();
    if (!text) at.failDecoding("expected a Base64 string, got " + std::string(kindName(in)));
    // Three bytes per four characters is the most Base64 can decode to. A 4-character text with
    // one '=' gets a 3-byte buffer and is trimmed to the 2 bytes written; an empty result from
    // base64DecodeInto means the input was invalid.
    Bytes bytes(text->size() / 4 * 3);
    const auto written =
        base64DecodeInto(std::string_view(text->data(), text->size()), bytes.data());
    if (!written) at.failDecoding("invalid Base64");
    bytes.resize(*written);
    return bytes;
}

void failMissingKey(const Location& objectAt, std::string_view key) {
    objectAt.failDecoding("missing required key \"" + std::string(key) + "\"");
}

const bj::object& requireObject(const bj::value& in, const Location& at) {
    const auto* object = in.if_object();
    // Throws unless in holds an object, so the returned reference always points into in itself.
    if (!object) at.failDecoding("expected an object, got " + std::string(kindName(in)));
    return *object;
}

}  // namespace harrowlin::protocol::json
