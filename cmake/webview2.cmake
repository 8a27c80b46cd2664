# The WebView2 SDK for the Windows window (brisvane.exe): the NuGet package restored into the build
# folder by the .NET SDK's own client, at the one version pinned here. Nothing of it is committed.
# Sets BRISVANE_WEBVIEW2_DIR (the package's build/native folder) when the SDK is at hand, else
# BRISVANE_WINDOW_SKIPPED to the reason, which `make windows` prints as its one line.
set(BRISVANE_WEBVIEW2_VERSION 1.0.3719.77)

set(webview2_restore "${CMAKE_BINARY_DIR}/webview2")
set(webview2_native
    "${webview2_restore}/packages/microsoft.web.webview2/${BRISVANE_WEBVIEW2_VERSION}/build/native")
unset(BRISVANE_WEBVIEW2_DIR)
unset(BRISVANE_WINDOW_SKIPPED)
find_program(BRISVANE_DOTNET dotnet)
if(EXISTS "${webview2_native}/include/WebView2.h")
  set(BRISVANE_WEBVIEW2_DIR "${webview2_native}")
elseif(NOT BRISVANE_DOTNET)
  set(BRISVANE_WINDOW_SKIPPED "no .NET SDK (dotnet) to restore the WebView2 SDK with")
else()
  # A restore-only project: one package at an exact version; NuGet checks the package's hash.
  file(WRITE "${webview2_restore}/restore.csproj"
       "<Project Sdk=\"Microsoft.NET.Sdk\">\n"
       "  <PropertyGroup><TargetFramework>net10.0</TargetFramework></PropertyGroup>\n"
       "  <ItemGroup><PackageReference Include=\"Microsoft.Web.WebView2\""
       " Version=\"[${BRISVANE_WEBVIEW2_VERSION}]\" /></ItemGroup>\n"
       "</Project>\n")
  execute_process(
      COMMAND "${BRISVANE_DOTNET}" restore "${webview2_restore}/restore.csproj"
              --packages "${webview2_restore}/packages" --nologo
      RESULT_VARIABLE restored OUTPUT_VARIABLE restore_out ERROR_VARIABLE restore_out)
  if(restored EQUAL 0 AND EXISTS "${webview2_native}/include/WebView2.h")
    set(BRISVANE_WEBVIEW2_DIR "${webview2_native}")
  else()
    string(REGEX MATCH "error [^\n]*" restore_error "${restore_out}")
    if(NOT restore_error)
      string(STRIP "dotnet restore ended with ${restored} ${restore_out}" restore_error)
    endif()
    set(BRISVANE_WINDOW_SKIPPED
        "the WebView2 SDK ${BRISVANE_WEBVIEW2_VERSION} could not be restored: ${restore_error}")
  endif()
endif()
