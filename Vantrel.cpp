// Vantrel: replaces one colour by another across a batch of BMP and JPEG files.

#include "Startup.h"

int main(int argc, char** argv) { return vantrel::ui::RunProgram(argc, argv); }
