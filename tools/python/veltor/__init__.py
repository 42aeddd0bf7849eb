"""The PC side of the veltor controller's link, for scripts and tests.

    from veltor import Simulator, Client, LINE

    with Simulator("build/host-real/sim/veltor") as sim:
        with Client.tcp(sim.host, sim.port) as link:
            link.start()
            print(link.read(LINE))

`frames` builds requests and checks replies of the link's Modbus ASCII
dialect (an LRC over the characters), `client` talks to the controller over
TCP or a serial port, `simulator` starts the simulator and stops it.
"""
from .client import Client, LinkError, NoReply
from .frames import (LINE, START, X, Y, Z, BadReply, FrameCollector, lrc,
                     read_request, write_request)
from .simulator import Simulator, SimulatorError

__all__ = [
    "BadReply", "Client", "FrameCollector", "LINE", "LinkError", "NoReply",
    "START", "Simulator", "SimulatorError", "X", "Y", "Z", "lrc",
    "read_request", "write_request",
]
