/// \file
/// Small text helpers every layer needs: hexadecimal digits, percent decoding, quoting text for
/// a message, ASCII trimming and case folding, "host:port", HTTP header fields and C++ names. Pure
/// functions, safe from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/result/result.h"

namespace platform::text {

// ---- Hexadecimal ----

/// The value of the hexadecimal digit `c` (either case), or -1 when it is none.
int HexValue(char c);
/// Whether `c` is a hexadecimal digit (either case).
inline bool IsHex(char c) { return HexValue(c) >= 0; }
/// Appends the low `digits` hexadecimal digits of `value`.
void AppendHex(std::string& out, unsigned value, int digits, bool upperCase = false);

// ---- Percent decoding ----

/// Decides whether the escape `piece` ("%41"), decoding to `byte`, may stand where it is.
using EscapeRule = std::function<bool(std::string_view piece, unsigned char byte)>;

/// `s` with each "%XY" replaced by the byte 0xXY and, when `plusIsSpace`, each "+" by a space.
/// Fails with `invalid URL escape "%zz"` for a "%" without two hexadecimal digits after it, or
/// for an escape that `allowed` refuses.
result::Result<std::string> PercentDecode(std::string_view s, bool plusIsSpace = false,
                                          const EscapeRule& allowed = {});

// ---- Quoting for messages ----

/// `s` in double quotes, so that any text stays one clean line in a message: quotes and
/// backslashes escaped, controls as `\n` or `\x01`, bytes outside UTF-8 as `\xff`, code points that
/// do not print as `\u00a0`.
std::string Quote(std::string_view s);

// ---- ASCII ----

/// `c` with an ASCII capital letter made small; any other byte as it is.
inline char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
/// `c` with an ASCII small letter made capital; any other byte as it is.
inline char UpperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }
/// `s` with every ASCII capital letter made small; other bytes, UTF-8 included, as they are.
std::string LowerAscii(std::string_view s);
/// Equal but for the case of ASCII letters.
bool EqualFold(std::string_view a, std::string_view b);
/// `s` without the bytes of `cutset` at either end (spaces and tabs by default).
std::string_view Trim(std::string_view s, std::string_view cutset = " \t");
/// Whether `c` is an ASCII decimal digit.
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }
/// Whether `c` is an ASCII letter.
inline bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
/// Whether `c` is an upper-case ASCII letter.
inline bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }

// ---- Host and port ----

/// An address taken apart into its host and its port.
struct HostPort {
  std::string host;  ///< without brackets: "::1" for "[::1]:80"
  std::string port;  ///< as written, may be empty where a port is optional
};

/// "host:port" or "[host]:port". Fails with "missing port in address", "too many colons in
/// address" or "missing ']' in address".
result::Result<HostPort> SplitHostPort(std::string_view address);
/// Like SplitHostPort, but a missing port is no failure ("example.com", "[::1]"), and text that
/// is no address at all comes back whole as the host.
HostPort CutHostPort(std::string_view address);

// ---- HTTP header names ----

/// Whether `c` may stand in a header name or another HTTP token.
bool IsTokenByte(char c);
/// Whether `s` is a non-empty HTTP token.
bool IsToken(std::string_view s);
/// "content-type" as "Content-Type"; a name that is not a token comes back unchanged.
std::string CanonicalHeaderKey(std::string_view name);
/// Whether `s` may stand as a header field's value: no control byte but the tab, so that a
/// value can neither end its line nor hide bytes a peer reads otherwise.
bool IsFieldValue(std::string_view s);

// ---- C++ names ----

/// The readable form of a mangled C++ name ("i" as "int"); `mangled` itself when it is none.
std::string Demangle(const std::string& mangled);

}  // namespace platform::text
