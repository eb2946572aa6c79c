#pragma once

#include <optional>
#include <string_view>

namespace harrowlin::protocol {

// Enumerations that travel as fixed texts specialise RawValues<E> with a constexpr `table` of
// {case, text} pairs; rawValue() and fromRawValue<E>() then convert in both directions.
template <class E>
struct RawValues;

template <class E>
concept RawRepresentable = requires {
    RawValues<E>::table;
};

// The wire text of a case.
template <RawRepresentable E>
constexpr std::string_view rawValue(E value) {
    for (const auto& [candidate, text] : RawValues<E>::table) {
        if (candidate == value) return text;
    }
    return {};
}

// The case whose wire text is exactly `text` (letter case included), or nothing.
template <RawRepresentable E>
constexpr std::optional<E> fromRawValue(std::string_view text) {
    for (const auto& [candidate, candidateText] : RawValues<E>::table) {
        if (candidateText == text) return candidate;
    }
    return std::nullopt;
}

}  // namespace harrowlin::protocol
