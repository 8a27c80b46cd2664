// Stand-in for the Windows SDK header that WebView2.h includes by this spelling: mingw-w64 ships
// the same declarations (EventRegistrationToken) as <eventtoken.h>, in lower case, which a
// case-sensitive file system does not find under the SDK's name.
#pragma once
#include <eventtoken.h>
