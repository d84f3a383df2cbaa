// Starting the algorithm self-check on insertion.
#include "kivratools.h"

void KivraTools::startSelfCheck() {}
