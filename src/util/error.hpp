#pragma once

#include <cstddef>
#include <exception>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace zorla {

/// What kind of failure an error is, for the few callers that must branch on
/// it. Never parse the message text instead.
enum class ErrorKind {
    message,      ///< a plain message of the program
    os,           ///< an operating-system error with its errno code
    json,         ///< a JSON reading error with its position
    not_found,    ///< a lookup that found nothing (also carries the OS text)
    unavailable,  ///< a service that is temporarily unavailable
    // A request to a peer over the network that failed:
    unreachable,  ///< no connection: the name did not resolve or no address took it
    timed_out,    ///< the time given to the request ran out
    protocol,     ///< the exchange broke off, or the answer was not the protocol's
    too_large,    ///< the answer was larger than the caller accepts
    http_status,  ///< an answer whose status the request does not accept
};

/// An error chain: a cause and the context messages that callers wrapped
/// around it. It prints outermost context first, each joined by ": ",
/// ending with the cause.
class Error {
public:
    /// A plain message as the whole cause.
    static Error message(std::string text);
    static Error message(std::string_view text) { return message(std::string(text)); }
    static Error message(const char* text) { return message(std::string(text)); }
    /// An operating-system error; prints as "<strerror> (os error <code>)".
    static Error os(int code);
    /// A JSON reading error; prints as "<message> at line <l> column <c>"
    /// when it carries a position (line > 0).
    static Error json(std::string message, std::size_t line, std::size_t column);
    /// A marker error of a given kind with its fixed text.
    static Error of_kind(ErrorKind kind, std::string text);

    /// Wraps the chain in one more context message (the new outermost one).
    Error& context(std::string text) &;
    Error&& context(std::string text) &&;

    ErrorKind kind() const { return m_kind; }
    /// The errno code of an operating-system cause, else 0.
    int os_code() const { return m_os_code; }
    /// The cause's own text, without position or code suffix.
    const std::string& cause_message() const { return m_message; }
    std::size_t line() const { return m_line; }
    std::size_t column() const { return m_column; }
    /// Context messages, innermost first.
    const std::vector<std::string>& contexts() const { return m_contexts; }

    /// The cause alone, as it prints at the end of the chain.
    std::string cause_text() const;
    /// The full form: contexts outermost first, then the cause, joined by ": ".
    std::string to_string() const;
    /// The outermost message alone, without the chain below it: the last
    /// context added, or the cause when there is none.
    std::string outermost_text() const;

private:
    Error(ErrorKind kind, std::string message) : m_kind(kind), m_message(std::move(message)) {}

    ErrorKind m_kind;
    std::string m_message;
    int m_os_code = 0;
    std::size_t m_line = 0;
    std::size_t m_column = 0;
    std::vector<std::string> m_contexts;
};

/// Either a value or an Error. Fallible code below `main` returns this.
template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : m_data(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : m_data(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return m_data.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(m_data); }
    const T& value() const& { return std::get<0>(m_data); }
    T&& value() && { return std::get<0>(std::move(m_data)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    Error& error() & { return std::get<1>(m_data); }
    const Error& error() const& { return std::get<1>(m_data); }
    Error&& error() && { return std::get<1>(std::move(m_data)); }

    /// Adds a context message when this holds an error; a value passes.
    Result&& context(std::string text) && {
        if (!ok()) error().context(std::move(text));
        return std::move(*this);
    }

private:
    std::variant<T, Error> m_data;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : m_error(std::move(error)), m_failed(true) {}

    bool ok() const { return !m_failed; }
    explicit operator bool() const { return ok(); }

    Error& error() & { return m_error; }
    const Error& error() const& { return m_error; }
    Error&& error() && { return std::move(m_error); }

    Result&& context(std::string text) && {
        if (m_failed) m_error.context(std::move(text));
        return std::move(*this);
    }

private:
    Error m_error = Error::message(std::string());
    bool m_failed = false;
};

/// The message of an exception that escaped a task ("unknown failure" for
/// one that is not a std::exception); empty for no exception.
std::string describe_exception(std::exception_ptr failure);

}  // namespace zorla
