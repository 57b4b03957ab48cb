"""Request and reply forms of the outside services.

Pure functions and constants only: no database, no framework, no network.
The addon's helpers build their requests with them and the sandbox answers
with them, so both sides share one description of each wire format.
"""
