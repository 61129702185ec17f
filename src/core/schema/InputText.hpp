#pragma once
// How error messages show text that came from the user: schema text, lock
// file bytes, command-line arguments.
#include <cstddef>
#include <string>
#include <string_view>

namespace vantorel::InputText {

// Quoted input is cut to this many bytes; "..." marks the cut.
constexpr size_t kMaxShownBytes = 80;

// The text with every control byte, DEL and non-ASCII byte written as \xNN,
// cut at kMaxShownBytes, so a message never carries raw terminal controls, a
// NUL that would end it, or a megabyte of echoed input.
std::string Shown(std::string_view text);

// A whole message made safe for a terminal: control bytes (tab included) and
// bytes that are not valid UTF-8 are written as \xNN; valid UTF-8 stays.
std::string Printable(std::string_view message);

} // namespace vantorel::InputText
