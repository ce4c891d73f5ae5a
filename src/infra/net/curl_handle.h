#pragma once

#include <stdexcept>
#include <string>

#include <curl/curl.h>

// The one place where libcurl's status codes become exceptions. Internal to delvanook_net.

namespace delvanook::net {

class CurlError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Initialises libcurl once per process (thread-safe).
void ensure_curl_global_init();

// Owns one easy handle. Not thread-safe: one transfer on one thread at a time.
class CurlEasy {
 public:
  CurlEasy();
  ~CurlEasy();
  CurlEasy(const CurlEasy&) = delete;
  CurlEasy& operator=(const CurlEasy&) = delete;

  template <typename T>
  void set(CURLoption option, T value) {
    check(curl_easy_setopt(handle_, option, value), "curl_easy_setopt");
  }
  // Runs the transfer; the result is returned, not thrown, because a failed transfer is an
  // ordinary outcome.
  CURLcode perform();
  long info_long(CURLINFO info) const;
  curl_off_t info_off(CURLINFO info) const;
  std::string info_string(CURLINFO info) const;
  // Detail text of the last failure (libcurl's error buffer), empty when none.
  std::string error_detail() const { return error_buffer_; }

  CURL* get() const { return handle_; }

 private:
  static void check(CURLcode code, const char* what);

  CURL* handle_ = nullptr;
  char error_buffer_[CURL_ERROR_SIZE] = {};
};

// Owns a curl_slist of header lines. Not thread-safe.
class CurlHeaderList {
 public:
  CurlHeaderList() = default;
  ~CurlHeaderList();
  CurlHeaderList(const CurlHeaderList&) = delete;
  CurlHeaderList& operator=(const CurlHeaderList&) = delete;

  void append(const std::string& line);
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

}  // namespace delvanook::net
