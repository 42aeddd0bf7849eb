#!/usr/bin/env python3
import sys
print("footprint: placeholder", sys.argv[1:3])
