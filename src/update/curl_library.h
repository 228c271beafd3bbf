#pragma once

// libcurl, loaded the first time the updater needs it rather than when the program
// starts: only the update check, the download and the release server's addresses use
// it, and loading it (with its TLS, LDAP, SSH and other libraries) at start would delay
// every window's first frame. The functions keep libcurl's own names and types.

#include <curl/curl.h>

namespace kestrune::update {

struct CurlLibrary {
  decltype(&curl_global_init) global_init;
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_multi_init) multi_init;
  decltype(&curl_multi_add_handle) multi_add_handle;
  decltype(&curl_multi_remove_handle) multi_remove_handle;
  decltype(&curl_multi_perform) multi_perform;
  decltype(&curl_multi_info_read) multi_info_read;
  decltype(&curl_multi_poll) multi_poll;
  decltype(&curl_multi_cleanup) multi_cleanup;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
  decltype(&curl_url) url;
  decltype(&curl_url_set) url_set;
  decltype(&curl_url_get) url_get;
  decltype(&curl_url_cleanup) url_cleanup;
  decltype(&curl_free) free;
};

// The library, loaded and globally initialised once; nothing when it cannot be loaded
// or lacks one of the functions.
const CurlLibrary* curl_library();

}  // namespace kestrune::update
