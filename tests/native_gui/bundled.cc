// A library the relocatable module finds beside itself, through RUNPATH $ORIGIN.
extern "C" __attribute__((visibility("default"))) int lumo_bundled_answer() { return 42; }
