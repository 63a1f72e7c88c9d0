// sectorsnap VobFileName Sector ScaleFactorX ScaleFactorY BMPFileName
#include "frontend/sectorsnap.h"

int main(int argc, char** argv) { return sectorsnap_main(argc, argv); }
