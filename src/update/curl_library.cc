/*
 * Opens libcurl at run time and fills one static table of its function pointers, binding every
 * name or giving up. curl_library caches the outcome in a function-local static, so loading,
 * binding and global initialisation happen at most once per process. Later calls return the same
 * pointer, or null after a failure that is never retried.
 */
#include "update/curl_library.h"

#include <dlfcn.h>

namespace kestrune::update {

namespace {

template <typename F>
bool bind(void* handle, const char* name, F& slot) {
  // dlsym gives an untyped pointer; the cast turns it into the slot's exact libcurl function type.
  slot = reinterpret_cast<F>(::dlsym(handle, name));
  return slot != nullptr;
}

const CurlLibrary* load() {
  // The library's name of its ABI (libcurl4), as linking against it would record.
  void* handle = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return nullptr;
  static CurlLibrary curl;
  // The chain stops at the first missing symbol and leaves later slots unset; such a table, or one
  // whose global initialisation fails, is never handed out.
  const bool bound =
      bind(handle, "curl_global_init", curl.global_init) && bind(handle, "curl_easy_init", curl.easy_init) &&
      bind(handle, "curl_easy_setopt", curl.easy_setopt) && bind(handle, "curl_easy_getinfo", curl.easy_getinfo) &&
      bind(handle, "curl_easy_cleanup", curl.easy_cleanup) && bind(handle, "curl_multi_init", curl.multi_init) &&
      bind(handle, "curl_multi_add_handle", curl.multi_add_handle) &&
      bind(handle, "curl_multi_remove_handle", curl.multi_remove_handle) &&
      bind(handle, "curl_multi_perform", curl.multi_perform) &&
      bind(handle, "curl_multi_info_read", curl.multi_info_read) && bind(handle, "curl_multi_poll", curl.multi_poll) &&
      bind(handle, "curl_multi_cleanup", curl.multi_cleanup) && bind(handle, "curl_slist_append", curl.slist_append) &&
      bind(handle, "curl_slist_free_all", curl.slist_free_all) && bind(handle, "curl_url", curl.url) &&
      bind(handle, "curl_url_set", curl.url_set) && bind(handle, "curl_url_get", curl.url_get) &&
      bind(handle, "curl_url_cleanup", curl.url_cleanup) && bind(handle, "curl_free", curl.free);
  // The library stays loaded for the life of the process, bound or not.
  if (!bound || curl.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return nullptr;
  return &curl;
}

}  // namespace

const CurlLibrary* curl_library() {
  static const CurlLibrary* const loaded = load();
  return loaded;
}

}  // namespace kestrune::update
