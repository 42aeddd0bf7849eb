# The host simulator under gdb: stop in the trajectory generator, read the
# program line before and after a few periods, list the kernel's tasks.
break trj_generateSetpoint
run
print stt_line
continue 5
print stt_line
veltor-tasks
kill
