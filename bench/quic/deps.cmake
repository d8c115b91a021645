set(KAVREN_BENCH_DEPS kavren_quic)
