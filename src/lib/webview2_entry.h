#pragma once

// The two entry points of the WebView2 loader that the Windows shell needs, as one value: the
// program takes them from WebView2Loader.dll beside its executable, and the shell's tests put a
// scripted web view of ours in their place. Only the Windows shell and its tests include this.

#include <windows.h>

#include "WebView2.h"

namespace qb::webview2 {

struct Entry {
  // CreateCoreWebView2EnvironmentWithOptions
  using CreateEnvironment = HRESULT(STDAPICALLTYPE*)(
      PCWSTR browser_executable_folder, PCWSTR user_data_folder, ICoreWebView2EnvironmentOptions* options,
      ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);
  // GetAvailableCoreWebView2BrowserVersionString
  using BrowserVersion = HRESULT(STDAPICALLTYPE*)(PCWSTR browser_executable_folder, LPWSTR* version);

  CreateEnvironment create_environment = nullptr;
  BrowserVersion browser_version = nullptr;
};

// The whole program (what `qb::run` does on Windows) with the given loader entry points instead
// of those of WebView2Loader.dll.
int run_with(int argc, char** argv, const Entry& entry);

} // namespace qb::webview2
