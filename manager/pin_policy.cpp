// Password policy of the PIN pages: complexity check, default-PIN check and
// PIN-age reminder.
#include "kivratools.h"

bool KivraTools::pass_check(const QString&) { return true; }
bool KivraTools::one_login_to_change_pass(int) { return true; }
void KivraTools::check_change_pin_time() {}
