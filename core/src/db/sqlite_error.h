// The error of a failing SQLite call: its result code and its own message.
#pragma once

#include <string>

namespace tolvar::db {

struct SqliteError {
    int code = 0;  // extended result code
    std::string message;
    int system_errno = 0;  // the system's errno behind a failed open or read, when SQLite kept one

    int primary() const { return code & 0xff; }
    std::string text() const;  // "{message} (code {code})"
};

}  // namespace tolvar::db
