/*
 * Writes the shared HTTP answers, with the status, content type and body set in one place. Errors
 * of an operation go through answerError, which picks the status by kind and then hands over to
 * errorText or plainText for the body.
 */
#include "server/handlers/respond.h"

#include "platform/json.h"
#include "platform/log.h"

#include <nlohmann/json.hpp>

namespace quillmar::handlers {

void errorText(http::Response& res, int status, std::string_view message) {
    // With nosniff a browser keeps to the declared text/plain, although the body is JSON text, and
    // does not guess another type.
    res.setHeader("X-Content-Type-Options", "nosniff");
    res.send(status, "text/plain; charset=utf-8", json::write(nlohmann::json{{"error", std::string(message)}}));
}

void jsonAnswer(http::Response& res, const nlohmann::json& value, int status) {
    res.send(status, "application/json", json::write(value));
}

void answerError(http::Response& res, const Error& e, std::string_view context, std::string_view text, ErrorBody body) {
    // Stays 500 for the kinds without a case below.
    int status = 500;
    switch (e.kind) {
        case ErrorKind::NotFound: status = 404; break;
        case ErrorKind::DuplicateKey: status = 409; break;
        case ErrorKind::Timeout: status = 504; break;
        // The refusal's own words are what the user is told.
        case ErrorKind::Invalid:
            status = 400;
            // The view now points into `e`, which the caller's reference keeps alive until the
            // answer is sent.
            text = e.message;
            break;
        case ErrorKind::Forbidden:
            status = 403;
            text = e.message;
            break;
        default: log::line("{}: {}", context, e.message);
    }
    if (body == ErrorBody::Json) return errorText(res, status, text);
    plainText(res, status, text);
}

void plainText(http::Response& res, int status, std::string_view text) {
    res.setHeader("X-Content-Type-Options", "nosniff");
    res.send(status, "text/plain; charset=utf-8", text);
}

void methodNotAllowed(http::Response& res) { errorText(res, 405, "Method not allowed"); }

void notFound(http::Response& res) {
    res.setHeader("X-Content-Type-Options", "nosniff");
    res.send(404, "text/plain; charset=utf-8", "404 page not found\n");
}

void notBuilt(http::Response& res) { jsonAnswer(res, nlohmann::json{{"error", "not built yet"}}, 501); }

}  // namespace quillmar::handlers
