#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace zorvan {

// Base of every error the system raises on purpose. what() is the Chinese message the user sees.
class Error : public std::runtime_error {
public:
    explicit Error(const std::string& message) : std::runtime_error(message) {}
    std::string message() const { return what(); }
};

// Bad input from the user, a file or a caller.
class ValueError : public Error {
public:
    using Error::Error;
};

// An operation that cannot run in the current state or on this system.
class RuntimeError : public Error {
public:
    using Error::Error;
};

// A file-system or operating-system failure, already worded for the user.
class OSError : public Error {
public:
    using Error::Error;
};

// A path that must not exist yet (or must be empty) already holds something.
class FileExistsError : public OSError {
public:
    using OSError::OSError;
};

// A file or folder that was needed is missing.
class FileNotFoundError : public OSError {
public:
    using OSError::OSError;
};

// A record that was asked for by id and does not exist.
class NotFoundError : public ValueError {
public:
    using ValueError::ValueError;
};

} // namespace zorvan
