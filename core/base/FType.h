#pragma once

#include <cstdint>
#include <exception>

namespace FSpace {

// The data model every other unit leans on (integer widths in wire records,
// wide text held one code point per unit).
static_assert(sizeof(long) == 8, "core needs an 8-byte long");
static_assert(sizeof(wchar_t) == 4, "core needs a 4-byte wchar_t");

// The texts are program constants, so they are held by pointer and never
// copied; what the accessors return lives as long as the program.
class FException : public std::exception {
public:
    explicit FException(const char* what) noexcept : m_what(what) {}
    FException(const char* what, const char* where) noexcept : m_what(what), m_where(where) {}
    FException(const char* what, const char* where, const char* why) noexcept
        : m_what(what), m_where(where), m_why(why) {}
    ~FException() override = default;

    const char* what() const noexcept override { return m_what; }
    virtual int32_t code() const noexcept { return m_code; }
    virtual const char* where() const noexcept { return m_where; }
    virtual const char* why() const noexcept { return m_why; }

private:
    int32_t m_code = 0;
    const char* m_what = nullptr;
    const char* m_where = nullptr;
    const char* m_why = nullptr;
};

// Marker exceptions: the type alone is the message.
class FInvalidOperationException {};
class FOutOfBoundsException {};
class FNotImplementedException {};

// Fatal check for programming errors: prints one line to stdout and, with
// abort set, ends the process with SIGABRT without unwinding.
void f_dbg_error(const char* text, const char* file, uint32_t line, bool abort);
// Call points only; they do nothing.
void f_dbg_trace(const char* text);
void f_dbg_breakpoint();

}  // namespace FSpace

// Report a failed programming-error check from the calling source line.
#define F_DBG_ERROR(text, abort) ::FSpace::f_dbg_error((text), __FILE__, static_cast<uint32_t>(__LINE__), (abort))
