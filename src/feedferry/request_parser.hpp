#pragma once
// Reading one request's header into a request record.
#include "feedferry/net.hpp"

#include <cstddef>
#include <cstdint>

#include <boost/beast/http.hpp>

namespace ferry::feedferry {

namespace http = beast::http;

// The request record stores each field's name and value with a 16-bit length; a longer one
// is refused as an oversized header instead of reaching it.
constexpr std::size_t kMaxFieldBytes = 65533;

// Reads a request's header (never a body) into a request record. A field too long for the
// record ends the parse with header_limit, which is answered 431.
class RequestParser final : public http::basic_parser<true> {
 public:
  using Request = http::request<http::empty_body>;
  Request& Get() { return request_; }

 private:
  void on_request_impl(http::verb method, beast::string_view methodText, beast::string_view target, int version,
                       beast::error_code&) override {
    request_.target(target);
    if (method != http::verb::unknown) request_.method(method);
    else request_.method_string(methodText);
    request_.version(version);
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  void on_field_impl(http::field name, beast::string_view nameText, beast::string_view value,
                     beast::error_code& ec) override {
    if (nameText.size() > kMaxFieldBytes || value.size() > kMaxFieldBytes) {
      ec = http::error::header_limit;
      return;
    }
    request_.insert(name, nameText, value);
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  std::size_t on_body_impl(beast::string_view body, beast::error_code&) override { return body.size(); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code&) override {
    return body.size();
  }
  void on_finish_impl(beast::error_code&) override {}

  Request request_;
};

}  // namespace ferry::feedferry
