#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// UTF-8 text handling: file contents, file names and child process output arrive as bytes, while
// the texts built from them must be valid UTF-8.
namespace corvanta::utf8 {

bool is_valid(std::string_view bytes);

// The bytes as UTF-8, each maximal invalid part of a sequence replaced by one U+FFFD.
std::string decode_lossy(std::string_view bytes);

// Removes Unicode white space (the White_Space property) at both ends of valid UTF-8 text.
std::string_view trim(std::string_view text);

// The first `count` Unicode scalar values of valid UTF-8 text.
std::string_view first_scalars(std::string_view text, std::size_t count);

// Valid UTF-8 text made safe to print on a terminal: C0 and C1 control characters and DEL become
// visible escapes ("\u001b"), so that a text from outside cannot move the cursor, clear the
// screen, set the window title or ring the bell. Line feeds (and tabs) are kept when asked.
std::string escape_controls(std::string_view text, bool keep_line_breaks);

// A byte count as a person reads a cap: "1 MiB", "256 KiB", else "N 字节".
std::string size_text(std::size_t bytes);

}  // namespace corvanta::utf8
