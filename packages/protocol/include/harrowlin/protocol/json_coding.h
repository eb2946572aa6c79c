#pragma once

// The strict JSON layer every wire body goes through, and any module that codes JSON of its own
// can use. Reading (Boost.JSON documents): required keys, JSON types and integer ranges are
// checked, unknown enumeration texts fail, null reads as absent, unknown keys are ignored, bytes
// are strict standard Base64, and a failure says where and what. Writing (JsonWriter): compact
// text straight into a byte buffer. Structs describe their keys once, in JsonFields, for both.
// Included by .cpp files only; the message headers do not include it.

#include <boost/json/value.hpp>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "harrowlin/protocol/base64.h"
#include "harrowlin/protocol/bytes.h"
#include "harrowlin/protocol/coding_error.h"
#include "harrowlin/protocol/message_id.h"
#include "harrowlin/protocol/raw_value.h"

namespace harrowlin::protocol::json {

// Where a value sits in a document, for error messages: a root name (the message type, or
// "envelope") and a path below it. Chained on the stack; the text is built only on failure.
class Location {
  public:
    explicit Location(std::string_view root) : root_(root) {}
    Location(const Location& parent, std::string_view key)
        : parent_(&parent), root_(parent.root_), key_(key) {}
    Location(const Location& parent, std::size_t index)
        : parent_(&parent), root_(parent.root_), index_(index) {}

    // "entries[0].size"; empty at the root.
    std::string path() const;

    // Throws DecodingError "root: path: problem" (or "root: problem" at the root).
    [[noreturn]] void failDecoding(std::string_view problem) const;
    // Throws EncodingError in the same form.
    [[noreturn]] void failEncoding(std::string_view problem) const;

  private:
    static constexpr std::size_t noIndex = static_cast<std::size_t>(-1);

    std::string describe(std::string_view problem) const;

    const Location* parent_ = nullptr;
    std::string_view root_;
    std::string_view key_;
    std::size_t index_ = noIndex;
};

// How deep arrays and objects may nest in a parsed text.
inline constexpr std::size_t kMaxJsonDepth = 512;

// Parses one complete JSON text (valid UTF-8, no comments or trailing commas, nesting limited)
// into a value allocated from sp. Numbers with a fraction or exponent are read with correct
// rounding, so every double that was written comes back unchanged. Throws DecodingError
// "context: malformed JSON: reason".
boost::json::value parse(std::string_view text, std::string_view context,
                         boost::json::storage_ptr sp = {});

// Writes compact JSON text straight into a byte buffer, without building a document first.
// Commas are placed automatically. Strings are escaped as JSON needs; a string that is not valid
// UTF-8 (a file name from a disk in another encoding, say) would make the whole message unreadable
// to the peer, so each byte of an invalid sequence is written as U+FFFD.
class JsonWriter {
  public:
    explicit JsonWriter(Bytes& out) : out_(out), start_(out.size()) {}

    void null();
    void boolean(bool value);
    void integer(std::int64_t value);
    void unsignedInteger(std::uint64_t value);
    // Throws EncodingError for NaN and infinities, which JSON cannot express.
    void number(double value);
    void string(std::string_view text);
    // Standard Base64 text of the bytes, as a JSON string.
    void base64(std::span<const std::uint8_t> bytes);

    void beginObject();
    void key(std::string_view name);
    void endObject();
    void beginArray();
    void endArray();

  private:
    void separate();
    void append(std::string_view text) { out_.insert(out_.end(), text.begin(), text.end()); }
    void appendEscaped(std::string_view text);

    Bytes& out_;
    std::size_t start_;
};

// The name of a value's JSON type, for error messages ("string", "object", ...).
std::string_view kindName(const boost::json::value& value);

std::int64_t readSigned(const boost::json::value& value, const Location& at, std::int64_t min,
                        std::int64_t max, std::string_view typeName);
std::uint64_t readUnsigned(const boost::json::value& value, const Location& at, std::uint64_t max,
                           std::string_view typeName);

// Coder<T>: encode(value, writer, at) writes the value's JSON and decode(in, at) reads strictly.
// Specialised below for strings, booleans, integers, doubles, bytes, identifiers, enumerations with
// raw values, arrays, and structs that describe their fields with JsonFields.
template <class T>
struct Coder;

// A struct's JSON keys: specialise with `static constexpr auto list = std::make_tuple(
// field("key", &T::member), ...);`. std::optional members are omitted when absent and read as
// absent from a missing key or null; every other member is required.
template <class T>
struct JsonFields;

template <class T, class M>
struct Field {
    std::string_view key;
    M T::*member;
};

template <class T, class M>
constexpr Field<T, M> field(std::string_view key, M T::*member) {
    return {key, member};
}

template <class T>
void encodeValue(const T& value, JsonWriter& out, const Location& at) {
    Coder<T>::encode(value, out, at);
}

template <class T>
T decodeValue(const boost::json::value& in, const Location& at) {
    return Coder<T>::decode(in, at);
}

template <>
struct Coder<std::string> {
    static void encode(const std::string& value, JsonWriter& out, const Location&) {
        out.string(value);
    }
    static std::string decode(const boost::json::value& in, const Location& at) {
        const auto* text = in.if_string();
        if (!text)
            at.failDecoding(std::string("expected a string, got ") + std::string(kindName(in)));
        return std::string(text->data(), text->size());
    }
};

template <>
struct Coder<bool> {
    static void encode(bool value, JsonWriter& out, const Location&) { out.boolean(value); }
    static bool decode(const boost::json::value& in, const Location& at) {
        const bool* flag = in.if_bool();
        if (!flag)
            at.failDecoding(std::string("expected a boolean, got ") + std::string(kindName(in)));
        return *flag;
    }
};

template <std::integral T>
requires(!std::same_as<T, bool>) struct Coder<T> {
    static constexpr std::string_view typeName() {
        if constexpr (std::is_signed_v<T>) {
            switch (sizeof(T)) {
                case 1:
                    return "a signed 8-bit integer";
                case 2:
                    return "a signed 16-bit integer";
                case 4:
                    return "a signed 32-bit integer";
                default:
                    return "a signed 64-bit integer";
            }
        } else {
            switch (sizeof(T)) {
                case 1:
                    return "an unsigned 8-bit integer";
                case 2:
                    return "an unsigned 16-bit integer";
                case 4:
                    return "an unsigned 32-bit integer";
                default:
                    return "an unsigned 64-bit integer";
            }
        }
    }
    static void encode(T value, JsonWriter& out, const Location&) {
        if constexpr (std::is_signed_v<T>) {
            out.integer(value);
        } else {
            out.unsignedInteger(value);
        }
    }
    static T decode(const boost::json::value& in, const Location& at) {
        if constexpr (std::is_signed_v<T>) {
            return static_cast<T>(readSigned(in, at, std::numeric_limits<T>::min(),
                                             std::numeric_limits<T>::max(), typeName()));
        } else {
            return static_cast<T>(readUnsigned(in, at, std::numeric_limits<T>::max(), typeName()));
        }
    }
};

template <>
struct Coder<double> {
    static void encode(double value, JsonWriter& out, const Location& at);
    static double decode(const boost::json::value& in, const Location& at);
};

template <>
struct Coder<Bytes> {
    static void encode(const Bytes& value, JsonWriter& out, const Location&) { out.base64(value); }
    static Bytes decode(const boost::json::value& in, const Location& at);
};

template <>
struct Coder<MessageID> {
    static void encode(const MessageID& value, JsonWriter& out, const Location&) {
        out.string(value.rawValue);
    }
    static MessageID decode(const boost::json::value& in, const Location& at) {
        return MessageID{Coder<std::string>::decode(in, at)};
    }
};

template <RawRepresentable E>
struct Coder<E> {
    static void encode(E value, JsonWriter& out, const Location&) { out.string(rawValue(value)); }
    static E decode(const boost::json::value& in, const Location& at) {
        const auto* text = in.if_string();
        if (!text)
            at.failDecoding(std::string("expected a string, got ") + std::string(kindName(in)));
        const std::string_view view(text->data(), text->size());
        if (auto value = fromRawValue<E>(view)) return *value;
        at.failDecoding("unknown value \"" + std::string(view) + "\"");
    }
};

template <class T>
struct Coder<std::vector<T>> {
    static void encode(const std::vector<T>& values, JsonWriter& out, const Location& at) {
        out.beginArray();
        for (std::size_t i = 0; i < values.size(); ++i) {
            Coder<T>::encode(values[i], out, Location(at, i));
        }
        out.endArray();
    }
    static std::vector<T> decode(const boost::json::value& in, const Location& at) {
        const auto* array = in.if_array();
        if (!array)
            at.failDecoding(std::string("expected an array, got ") + std::string(kindName(in)));
        std::vector<T> values;
        values.reserve(array->size());
        for (std::size_t i = 0; i < array->size(); ++i) {
            values.push_back(Coder<T>::decode((*array)[i], Location(at, i)));
        }
        return values;
    }
};

template <class M>
struct IsOptional : std::false_type {};
template <class M>
struct IsOptional<std::optional<M>> : std::true_type {};

[[noreturn]] void failMissingKey(const Location& objectAt, std::string_view key);

// The object in `in`, or a decoding failure.
const boost::json::object& requireObject(const boost::json::value& in, const Location& at);

// A required member of an object: a missing key and null both fail.
template <class T>
T requiredField(const boost::json::object& object, std::string_view key, const Location& at) {
    const boost::json::value* in = object.if_contains(key);
    if (!in || in->is_null()) failMissingKey(at, key);
    return decodeValue<T>(*in, Location(at, key));
}

// An optional member of an object: a missing key and null both read as absent.
template <class T>
std::optional<T> optionalField(const boost::json::object& object, std::string_view key,
                               const Location& at) {
    const boost::json::value* in = object.if_contains(key);
    if (!in || in->is_null()) return std::nullopt;
    return decodeValue<T>(*in, Location(at, key));
}

template <class T>
requires requires {
    JsonFields<T>::list;
}
struct Coder<T> {
    static void encode(const T& value, JsonWriter& out, const Location& at) {
        out.beginObject();
        std::apply([&](const auto&... fields) { (encodeField(value, fields, out, at), ...); },
                   JsonFields<T>::list);
        out.endObject();
    }

    static T decode(const boost::json::value& in, const Location& at) {
        const auto& object = requireObject(in, at);
        T value{};
        std::apply([&](const auto&... fields) { (decodeField(value, fields, object, at), ...); },
                   JsonFields<T>::list);
        return value;
    }

  private:
    template <class M>
    static void encodeField(const T& value, const Field<T, M>& field, JsonWriter& out,
                            const Location& at) {
        const M& member = value.*field.member;
        if constexpr (IsOptional<M>::value) {
            if (!member) return;
            out.key(field.key);
            encodeValue(*member, out, Location(at, field.key));
        } else {
            out.key(field.key);
            encodeValue(member, out, Location(at, field.key));
        }
    }

    template <class M>
    static void decodeField(T& value, const Field<T, M>& field, const boost::json::object& object,
                            const Location& at) {
        if constexpr (IsOptional<M>::value) {
            value.*field.member = optionalField<typename M::value_type>(object, field.key, at);
        } else {
            value.*field.member = requiredField<M>(object, field.key, at);
        }
    }
};

}  // namespace harrowlin::protocol::json
