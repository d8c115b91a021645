set(KAVREN_BENCH_DEPS kavren_waf kavren_net kavren_base)
