"""Stand-in for the MuJoCo replay module: runs the stand-in replay child (argv as given)."""
import os
import runpy
import sys

port = sys.argv[sys.argv.index("--port") + 1]
os.environ["WORLD_PORT"] = port
runpy.run_path(os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "replay_child.py"),
               run_name="__main__")
