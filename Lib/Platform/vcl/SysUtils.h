// The run-time basics the system's code expects of its platform: the exception base classes
// (with the silent abort) and Format with its own formatting rules.
#pragma once

#include <cstdint>
#include <exception>
#include <initializer_list>
#include <string>
#include <string_view>

// Base of every exception the system raises; Message() is what the user is shown.
class Exception : public std::exception {
public:
    explicit Exception(std::string message) : message_(std::move(message)) {}
    ~Exception() override = default;

    const std::string &Message() const { return message_; }
    void SetMessage(std::string message) { message_ = std::move(message); }
    const char *what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

// The silent exception: it unwinds like any other but the default handler shows nothing.
class EAbort : public Exception {
public:
    explicit EAbort(std::string message = "Operation aborted") : Exception(std::move(message)) {}
};

[[noreturn]] void Abort();

// Runs every action of a tear-down even when one fails; Finish raises the first failure.
class Steps {
public:
    template <class F> void Run(F &&action)
    {
        try {
            action();
        } catch (...) {
            if (!failure_)
                failure_ = std::current_exception();
        }
    }
    void Finish()
    {
        if (failure_)
            std::rethrow_exception(failure_);
    }
    bool Failed() const { return failure_ != nullptr; }

private:
    std::exception_ptr failure_;
};

// The application's handler of an exception that a component cannot pass on (its default error
// box). Called inside a catch handler, so it reaches the exception being handled. Nil while no
// application installed one.
using TExceptionHandler = void (*)();
extern TExceptionHandler ApplicationExceptionHandler;

// A Format string that does not fit its arguments.
class EConvertError : public Exception {
public:
    using Exception::Exception;
};

// The dataset framework's error class.
class EDatabaseError : public Exception {
public:
    using Exception::Exception;
};

// One argument of Format: an integer, a floating-point value, a string or a pointer.
class FormatArg {
public:
    enum class Kind { Int, UInt, Float, String, Pointer };

    FormatArg(int v) : kind_(Kind::Int), int_(v) {}
    FormatArg(long v) : kind_(Kind::Int), int_(v) {}
    FormatArg(long long v) : kind_(Kind::Int), int_(v) {}
    FormatArg(unsigned v) : kind_(Kind::UInt), uint_(v) {}
    FormatArg(unsigned long v) : kind_(Kind::UInt), uint_(v) {}
    FormatArg(unsigned long long v) : kind_(Kind::UInt), uint_(v) {}
    FormatArg(double v) : kind_(Kind::Float), float_(v) {}
    FormatArg(const char *v) : kind_(Kind::String), string_(v ? v : "") {}
    FormatArg(std::string_view v) : kind_(Kind::String), string_(v) {}
    FormatArg(const std::string &v) : kind_(Kind::String), string_(v) {}
    FormatArg(const void *v) : kind_(Kind::Pointer), uint_(reinterpret_cast<std::uintptr_t>(v)) {}

    Kind kind() const { return kind_; }
    std::int64_t asInt() const { return int_; }
    std::uint64_t asUInt() const { return uint_; }
    double asFloat() const { return float_; }
    std::string_view asString() const { return string_; }

private:
    Kind kind_;
    std::int64_t int_ = 0;
    std::uint64_t uint_ = 0;
    double float_ = 0;
    std::string_view string_;
};

// Formats as the system's own Format does: %[index:][-][width][.precision]type with the types
// d u x (upper-case hexadecimal) s f e g n p and %% ; '*' takes width or precision from the
// arguments; the decimal point is always '.', whatever the locale. A specifier that does not fit
// its argument, or a missing argument, raises EConvertError.
std::string Format(std::string_view format, std::initializer_list<FormatArg> args);
std::string Format(std::string_view format, const FormatArg *args, std::size_t count);
