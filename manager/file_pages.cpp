// File page: list, create, delete, read and write files.
#include "kivratools.h"

bool KivraTools::load_file() { return true; }
