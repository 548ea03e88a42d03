// chromisk-masks: background subtraction over a sequence of PPM/PGM frames.
//
//   chromisk-masks generate DIR [--frames N] [--size WxH] [--seed S]
//       writes a synthetic scene as DIR/frame_NNNN.ppm
//   chromisk-masks run OUTDIR FRAME... [--alpha A] [--sigma S] [--ksize K] [--no-shadows] [--adaptive]
//       blurs each frame, converts it to YCbCr, updates the background model and
//       writes OUTDIR/foreground_NNNN.pgm and OUTDIR/shadow_NNNN.pgm
//   chromisk-masks --help | -h
//       prints the usage (status 0); every failure is one message and status 1
#include "tools/chromisk/command.hpp"

int main(int argc, char** argv) {
    return chromisk_tool::runCommand(argc, argv, stdout, stderr);
}
