// iccconv in.bitmap in.icc out.bitmap out.icc intent1 intent2
#include <cstdio>

#include "apps/iccconv/conv_run.h"

int main(int argc, char** argv) { return iccconv_run(argc, argv, stdout); }
