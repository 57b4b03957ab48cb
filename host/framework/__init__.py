"""The host framework: the web and record layers the controller scripts are written against.

    from host.framework import api, fields, http, models

See host/framework/README.md for the overview.
"""
