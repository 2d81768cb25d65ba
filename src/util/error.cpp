/*
 * Builds error chains: each factory fills the cause and its kind-specific fields, context() stacks
 * messages on it, and the text methods assemble the printed form from both.
 */
#include "util/error.hpp"

#include <cstring>

namespace zorla {

Error Error::message(std::string text) {
    return Error(ErrorKind::message, std::move(text));
}

// The errno code is kept next to the text so that callers can branch on os_code() rather than
// parse the message.
Error Error::os(int code) {
    char buffer[256];
    // The GNU strerror_r returns the message, which may or may not live in
    // our buffer.
    const char* text = strerror_r(code, buffer, sizeof buffer);
    Error error(ErrorKind::os, text);
    error.m_os_code = code;
    return error;
}

Error Error::json(std::string message, std::size_t line, std::size_t column) {
    Error error(ErrorKind::json, std::move(message));
    error.m_line = line;
    error.m_column = column;
    return error;
}

Error Error::of_kind(ErrorKind kind, std::string text) {
    return Error(kind, std::move(text));
}

// The lvalue overload returns the same object for chaining; the rvalue one moves it out so that a
// temporary can be wrapped and returned in one expression.
Error& Error::context(std::string text) & {
    m_contexts.push_back(std::move(text));
    return *this;
}

Error&& Error::context(std::string text) && {
    m_contexts.push_back(std::move(text));
    return std::move(*this);
}

std::string Error::cause_text() const {
    std::string text = m_message;
    // A not_found cause shows the os suffix only when a code was stored; its code stays 0 unless
    // one was set.
    if (m_kind == ErrorKind::os || (m_kind == ErrorKind::not_found && m_os_code != 0)) {
        text += " (os error ";
        text += std::to_string(m_os_code);
        text += ')';
    } else if (m_kind == ErrorKind::json && m_line > 0) {
        text += " at line ";
        text += std::to_string(m_line);
        text += " column ";
        text += std::to_string(m_column);
    }
    return text;
}

std::string Error::to_string() const {
    std::string text;
    // Contexts are stored innermost first, so they are walked in reverse: contexts ["reading a",
    // "loading b"] over cause "no such file" print "loading b: reading a: no such file".
    for (auto it = m_contexts.rbegin(); it != m_contexts.rend(); ++it) {
        text += *it;
        text += ": ";
    }
    text += cause_text();
    return text;
}

std::string Error::outermost_text() const {
    return m_contexts.empty() ? cause_text() : m_contexts.back();
}

std::string describe_exception(std::exception_ptr failure) {
    if (!failure) return {};
    try {
        // Rethrowing is the only way to look inside an exception_ptr; the catch clauses then pick
        // the message.
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "unknown failure";
    }
}

}  // namespace zorla
