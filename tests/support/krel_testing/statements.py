"""Blocks of one tasklet written in a line: the quickest way to fill a program with statements."""


def add_statement(builder, code, inputs, out, out_index="", constant_type=None):
    """A block in the builder's current scope: out[out_index] = code(inputs...). Each input is a
    (container, index) pair, index "" for a scalar; with constant_type, a (literal, None) pair is a
    constant of that type."""
    block = builder.add_block()
    connectors = [f"_in{k}" for k in range(len(inputs))]
    tasklet = builder.add_tasklet(block, code, connectors, ["_out"])
    for (name, index), connector in zip(inputs, connectors):
        if index is None:
            source = builder.add_constant(block, name, constant_type)
        else:
            source = builder.add_access(block, name)
        builder.add_memlet(block, source, "void", tasklet, connector, index or "")
    builder.add_memlet(block, tasklet, "_out", builder.add_access(block, out), "void", out_index)
