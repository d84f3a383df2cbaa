// Login and PIN pages: user and administrator login, PIN changes, unblock
// and remote unblock.
#include "kivratools.h"

bool KivraTools::user_login(const QString&) { return false; }
bool KivraTools::adming_login(const QString&) { return false; }
bool KivraTools::adming_login_ui() { return isLoginState(0); }
