// The target that owns the benchmarks' precompiled headers needs one source.
