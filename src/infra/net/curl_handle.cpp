/*
 * Wraps a libcurl easy handle and a header list in owning objects, initialising libcurl before the
 * first handle is made and turning setup and query failures into CurlError, while perform() hands
 * its code back.
 */
#include "infra/net/curl_handle.h"

#include <mutex>

namespace delvanook::net {

void ensure_curl_global_init() {
  static std::once_flag once;
  // A throw leaves the flag unset, so the next call tries again.
  std::call_once(once, [] {
    CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (code != CURLE_OK) {
      throw CurlError(std::string("curl_global_init: ") + curl_easy_strerror(code));
    }
  });
}

CurlEasy::CurlEasy() {
  ensure_curl_global_init();
  handle_ = curl_easy_init();
  if (!handle_) throw CurlError("curl_easy_init failed");
  set(CURLOPT_ERRORBUFFER, error_buffer_);
}

CurlEasy::~CurlEasy() {
  curl_easy_cleanup(handle_);
}

CURLcode CurlEasy::perform() {
  // Clears text left by an earlier transfer, which error_detail() would otherwise report.
  error_buffer_[0] = '\0';
  return curl_easy_perform(handle_);
}

long CurlEasy::info_long(CURLINFO info) const {
  long value = 0;
  check(curl_easy_getinfo(handle_, info, &value), "curl_easy_getinfo");
  return value;
}

curl_off_t CurlEasy::info_off(CURLINFO info) const {
  curl_off_t value = 0;
  check(curl_easy_getinfo(handle_, info, &value), "curl_easy_getinfo");
  return value;
}

std::string CurlEasy::info_string(CURLINFO info) const {
  char* value = nullptr;
  check(curl_easy_getinfo(handle_, info, &value), "curl_easy_getinfo");
  // libcurl owns the string, so it is copied; null becomes empty.
  return value ? std::string(value) : std::string();
}

void CurlEasy::check(CURLcode code, const char* what) {
  if (code != CURLE_OK) throw CurlError(std::string(what) + ": " + curl_easy_strerror(code));
}

CurlHeaderList::~CurlHeaderList() {
  curl_slist_free_all(list_);
}

void CurlHeaderList::append(const std::string& line) {
  // A failed append returns null and leaves the old list intact, so list_ changes only after the
  // test.
  curl_slist* extended = curl_slist_append(list_, line.c_str());
  if (!extended) throw CurlError("curl_slist_append failed");
  list_ = extended;
}

}  // namespace delvanook::net
