// The application's HTTP goes through libcurl, which brings twelve more libraries (OpenSSL,
// GnuTLS through librtmp, LDAP, SASL, SSH...). Linked, the loader maps and relocates them and
// runs their constructors before main, about 7 ms of one core here, which the window and its
// web process wait for; the first HTTP call comes later, from a worker thread. So this program
// defines the few libcurl functions it calls and opens libcurl on the first of them.
//
// Hidden, so only this program's own calls come here: libcurl's calls to its own functions
// stay inside libcurl. A call to any other libcurl function links libcurl again, as before.
//
// What curl.h includes from the system comes first, so that only libcurl's own declarations are
// made hidden.
#include <dlfcn.h>
#include <limits.h>
#include <stdio.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>
#include <time.h>

#include <cstdarg>
#include <iostream>
#include <string>

#pragma GCC visibility push(hidden)
#include <curl/curl.h>
#pragma GCC visibility pop

namespace {

struct Curl {
  bool loaded = false;
  std::string error;
  decltype(&curl_global_init) global_init = nullptr;
  decltype(&curl_easy_init) easy_init = nullptr;
  decltype(&curl_easy_setopt) easy_setopt = nullptr;
  decltype(&curl_easy_perform) easy_perform = nullptr;
  decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&curl_easy_strerror) easy_strerror = nullptr;
  decltype(&curl_slist_append) slist_append = nullptr;
  decltype(&curl_slist_free_all) slist_free_all = nullptr;
};

template <typename Function>
bool find(void* library, const char* name, Function& into, std::string& error) {
  into = reinterpret_cast<Function>(dlsym(library, name));
  if (into == nullptr && error.empty()) error = std::string("libcurl 缺少 ") + name;
  return into != nullptr;
}

Curl open_curl() {
  Curl curl;
  // The library's ABI name: every libcurl since 7.16 is .so.4.
  void* library = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = dlerror();
    curl.error = std::string("无法加载 libcurl：") + (why != nullptr ? why : "未知原因");
    std::cerr << "corvanta: " << curl.error << std::endl;
    return curl;
  }
  bool all = find(library, "curl_global_init", curl.global_init, curl.error);
  all = find(library, "curl_easy_init", curl.easy_init, curl.error) && all;
  all = find(library, "curl_easy_setopt", curl.easy_setopt, curl.error) && all;
  all = find(library, "curl_easy_perform", curl.easy_perform, curl.error) && all;
  all = find(library, "curl_easy_getinfo", curl.easy_getinfo, curl.error) && all;
  all = find(library, "curl_easy_cleanup", curl.easy_cleanup, curl.error) && all;
  all = find(library, "curl_easy_strerror", curl.easy_strerror, curl.error) && all;
  all = find(library, "curl_slist_append", curl.slist_append, curl.error) && all;
  all = find(library, "curl_slist_free_all", curl.slist_free_all, curl.error) && all;
  curl.loaded = all;
  // Each call that needed it then fails as a refused connection would; the reason goes here.
  if (!all) std::cerr << "corvanta: " << curl.error << std::endl;
  return curl;
}

// Opened once, by whichever thread calls first; the others wait for it.
const Curl& curl() {
  static const Curl opened = open_curl();
  return opened;
}

}  // namespace

#pragma GCC visibility push(hidden)
extern "C" {

CURLcode curl_global_init(long flags) {
  const Curl& lib = curl();
  return lib.loaded ? lib.global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init() {
  const Curl& lib = curl();
  return lib.loaded ? lib.easy_init() : nullptr;
}

CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  const Curl& lib = curl();
  if (!lib.loaded) return CURLE_FAILED_INIT;
  // The option's number says the type of its value, as in libcurl itself.
  va_list args;
  va_start(args, option);
  CURLcode code;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    code = lib.easy_setopt(handle, option, va_arg(args, long));
  } else if (option >= CURLOPTTYPE_OFF_T && option < CURLOPTTYPE_BLOB) {
    code = lib.easy_setopt(handle, option, va_arg(args, curl_off_t));
  } else {
    // Data, callbacks and blobs: a pointer each.
    code = lib.easy_setopt(handle, option, va_arg(args, void*));
  }
  va_end(args);
  return code;
}

CURLcode curl_easy_perform(CURL* handle) {
  const Curl& lib = curl();
  return lib.loaded ? lib.easy_perform(handle) : CURLE_FAILED_INIT;
}

CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
  const Curl& lib = curl();
  if (!lib.loaded) return CURLE_FAILED_INIT;
  // Every piece of information is written through a pointer.
  va_list args;
  va_start(args, info);
  CURLcode code = lib.easy_getinfo(handle, info, va_arg(args, void*));
  va_end(args);
  return code;
}

void curl_easy_cleanup(CURL* handle) {
  const Curl& lib = curl();
  if (lib.loaded) lib.easy_cleanup(handle);
}

const char* curl_easy_strerror(CURLcode code) {
  const Curl& lib = curl();
  return lib.loaded ? lib.easy_strerror(code) : lib.error.c_str();
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  const Curl& lib = curl();
  return lib.loaded ? lib.slist_append(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  const Curl& lib = curl();
  if (lib.loaded) lib.slist_free_all(list);
}

}  // extern "C"
#pragma GCC visibility pop
