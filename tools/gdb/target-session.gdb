# An image under a remote debugger (QEMU's gdbstub or the simulator's GDB
# server), already connected: stop in the trajectory generator, read the
# program line before and after a few periods, list the kernel's tasks.
break trj_generateSetpoint
continue
print stt_line
continue 5
print stt_line
veltor-tasks
kill
