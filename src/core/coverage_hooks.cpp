// The comparison traces of floating-point operands that GCC's coverage build emits and neither the sanitizer
// runtime nor libFuzzer has: empty, so that every program of that build links.
#if defined(MORVET_TRACE_CMP)
extern "C" {
__attribute__((weak)) void __sanitizer_cov_trace_cmpf(float, float) {}
__attribute__((weak)) void __sanitizer_cov_trace_cmpd(double, double) {}
}
#endif
