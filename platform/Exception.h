#pragma once
// The class library's base error: a text for the user, raised where a fault is found and shown
// once where it is caught.
#include "String.h"

#include <exception>
#include <string>

class Exception : public std::exception {
public:
    explicit Exception(String message) : Message(std::move(message)), utf8_(Message.ToUtf8()) {}
    const char* what() const noexcept override { return utf8_.c_str(); }

    String Message;

private:
    std::string utf8_;
};

// A file that could not be opened or created.
class EFOpenError : public Exception {
public:
    using Exception::Exception;
};

// A read or write that moved fewer bytes than asked.
class EStreamError : public Exception {
public:
    using Exception::Exception;
};
