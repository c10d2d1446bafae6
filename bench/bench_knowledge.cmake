# The built-in model's half writes its full-size test model with the
# project's writer when the build carries no model of its own.
tolvar_needs_at_run(${name} tolvar-static-model)
target_compile_definitions(${name} PRIVATE TOLVAR_STATIC_MODEL_TOOL="$<TARGET_FILE:tolvar-static-model>")
