// The decode status: one value shared by the worker, the decoder and frame
// output. Decoding errors (1 to 49) are shown as "V.E.!" and cleared by
// frame output; 50 and above end the run.
#pragma once

enum DecodeStatus {
    STATUS_OK = 0,
    // Decoding errors, by the syntax the decoder could not read.
    STATUS_BAD_COEFFICIENT = 1,  // no code for a coefficient, or a run past the block's end
    STATUS_BAD_MACROBLOCK_TYPE = 2,
    STATUS_BAD_BLOCK_PATTERN = 3,  // coded_block_pattern
    STATUS_BAD_ADDRESS_INCREMENT = 4,
    STATUS_NO_PREDICTION = 5,  // a motion type that predicts from nothing
    // Three faults that have always shared one value: a forbidden f_code, a
    // motion code without an entry, the picture's slices ended by a start
    // code that is not a slice's.
    STATUS_FORBIDDEN_F_CODE = 10,
    STATUS_BAD_MOTION_CODE = 10,
    STATUS_SLICES_ENDED_EARLY = 10,
    // A seek run that could not reach its start (the value it has always
    // had, shared with the first decoding error).
    STATUS_SEEK_FAILED = 1,
    // 50 and above end the run.
    STATUS_ENDS_RUN = 50,
    STATUS_END_OF_RANGE = 97,
    STATUS_END_OF_INPUT = 98,
    STATUS_STOPPED = 99,
};
