// Fingerprint pages: enrolment, deletion, test, unblock and finger login.
#include "kivratools.h"

void KivraTools::loadFinger() {}
