// Token initialisation and label pages.
#include "kivratools.h"

bool KivraTools::isNoApp() const { return false; }
