"""gdb commands for the veltor firmware.

Load it in gdb with `source tools/gdb/veltor.py`. It adds:

  veltor-tasks   the kernel's tasks: name, state, priority and the room left
                 on each task's stack, read from the kernel's own lists.

and a frame filter that ends a task's backtrace at the task's function: the
Cortex-M3 port starts each task with a return address of 0 (no caller),
which gdb would show as one more frame, `0x00000000 in ?? ()`.

The kernel's structures are read by their field names through gdb's
expression evaluator, never by offsets, so the command works the same on
the host build (the firmware compiled for Linux), the QEMU image and the
chip image, whatever the word size and layout.
"""

import gdb

# Where the kernel keeps its state: its own namespace first.
_PREFIXES = ("rtos::(anonymous namespace)::", "rtos::", "(anonymous namespace)::", "")

# A task's stack is filled with this word when the task is created; the
# words still holding it were never used.
_STACK_FILL = 0xA5A5A5A5

# Field names, the kernel's own first.
_FIELDS = {
    "count": ("count", "uxNumberOfItems"),
    "end": ("end", "xListEnd"),
    "next": ("next", "pxNext"),
    "owner": ("owner", "pvOwner"),
    "name": ("name", "pcTaskName"),
    "priority": ("priority", "uxPriority"),
    "stack": ("stack", "pxStack"),
    "stackDepth": ("stackDepth", "usStackDepth"),
}

# No list of this kernel holds more tasks than this; a longer walk means a
# damaged list, and the walk stops.
_MAX_WALK = 256


def _lookup(name):
    """The kernel variable `name`, or None when the image has none."""
    for prefix in _PREFIXES:
        try:
            return gdb.parse_and_eval("'%s%s'" % (prefix, name))
        except gdb.error:
            continue
    return None


def _field(value, key):
    for name in _FIELDS.get(key, (key,)):
        try:
            return value[name]
        except gdb.error:
            continue
    raise gdb.GdbError("the kernel's structures have no field '%s'" % key)


def _deref(value):
    if value.type.strip_typedefs().code == gdb.TYPE_CODE_PTR:
        return value.dereference()
    return value


def _as_list(value):
    """The kernel list in `value`: the list itself, a pointer to it, or a
    struct that wraps it (a ready list in an aligned slot)."""
    value = _deref(value)
    for name in _FIELDS["end"]:
        try:
            value[name]
            return value
        except gdb.error:
            continue
    for field in value.type.strip_typedefs().fields():
        if field.name and field.type.strip_typedefs().code == gdb.TYPE_CODE_STRUCT:
            try:
                return _as_list(value[field.name])
            except gdb.GdbError:
                continue
    raise gdb.GdbError("not a kernel list: %s" % value.type)


def _list_owners(lst):
    """The owners of the items of a kernel list, walking from its end marker."""
    lst = _as_list(lst)
    end = _field(lst, "end")
    end_address = int(end.address)
    item = _field(end, "next")
    steps = 0
    while int(item) != end_address and int(item) != 0 and steps < _MAX_WALK:
        yield _field(item.dereference(), "owner")
        item = _field(item.dereference(), "next")
        steps += 1


def _lists(names):
    """Every list among these kernel variables (arrays of lists included)."""
    for name in names:
        value = _lookup(name)
        if value is None:
            continue
        if value.type.strip_typedefs().code == gdb.TYPE_CODE_ARRAY:
            low, high = value.type.strip_typedefs().range()
            for i in range(low, high + 1):
                yield value[i]
        else:
            yield value


def _stack_left(tcb):
    """Unused words at the low end of the task's stack, as the kernel's
    high-water mark counts them."""
    try:
        stack = _field(tcb, "stack")
        depth = int(_field(tcb, "stackDepth"))
    except gdb.GdbError:
        return None
    word = stack.dereference().type.sizeof
    try:
        data = gdb.selected_inferior().read_memory(int(stack), depth * word).tobytes()
    except gdb.MemoryError:
        return None
    order = "little" if _little_endian() else "big"
    left = 0
    while left < depth:
        if int.from_bytes(data[left * word:(left + 1) * word], order) != _STACK_FILL:
            break
        left += 1
    return left


def _little_endian():
    try:
        return "little" in gdb.execute("show endian", to_string=True)
    except gdb.error:
        return True


def kernel_tasks():
    """(name, state, priority, stack left in words or None) of every task
    the kernel's lists hold, most urgent first."""
    tcb_pointer = _lookup("idleTask")
    if tcb_pointer is None:
        raise gdb.GdbError("no kernel in this program (no idle task symbol)")
    tcb_type = tcb_pointer.type
    if int(tcb_pointer) == 0:
        raise gdb.GdbError("the kernel's scheduler has not started yet")
    current = _lookup("pxCurrentTCB")
    running = int(current) if current is not None else 0

    states = {}  # TCB address -> state; the first list that holds a task wins
    order = []
    groups = (
        ("ready", ("readyLists", "pendingReadyList")),
        ("suspended", ("suspendedList", "suspendedTaskList", "xSuspendedTaskList")),
        ("blocked", ("delayedListA", "delayedListB", "waitingForeverList")),
    )
    for state, names in groups:
        for lst in _lists(names):
            for owner in _list_owners(lst):
                address = int(owner)
                if address == 0 or address in states:
                    continue
                states[address] = state
                order.append(address)
    if running and running not in states:
        order.append(running)
    tasks = []
    for address in order:
        tcb = gdb.Value(address).cast(tcb_type).dereference()
        state = "running" if address == running else states[address]
        name = _field(tcb, "name").string(length=-1).split("\0")[0]
        tasks.append((name, state, int(_field(tcb, "priority")), _stack_left(tcb)))
    tasks.sort(key=lambda t: -t[2])
    return tasks


class VeltorTasks(gdb.Command):
    """List the kernel's tasks: name, state (running, ready, blocked,
    suspended), priority and the stack room left in words."""

    def __init__(self):
        super().__init__("veltor-tasks", gdb.COMMAND_DATA)

    def invoke(self, argument, from_tty):
        tasks = kernel_tasks()
        gdb.write("%-12s %-9s %8s %18s\n" % ("Name", "State", "Priority", "Stack left (words)"))
        for name, state, priority, left in tasks:
            gdb.write("%-12s %-9s %8d %18s\n"
                      % (name, state, priority, "?" if left is None else left))
        total = _lookup("numberOfTasks")
        if total is not None and int(total) != len(tasks):
            gdb.write("(the kernel counts %d tasks; %d are in its lists)\n"
                      % (int(total), len(tasks)))


VeltorTasks()


class _TaskEntryEnd:
    """Leaves out the frame a task's function "returns" to: pc 0, no
    function, after the task's function."""

    def __init__(self):
        self.name = "veltor-task-entry"
        self.priority = 100
        self.enabled = True
        gdb.frame_filters[self.name] = self

    def filter(self, frames):
        for frame in frames:
            inferior = frame.inferior_frame()
            if inferior.level() > 0 and inferior.pc() == 0 and inferior.function() is None:
                continue
            yield frame


_TaskEntryEnd()
