"""The meal-ordering addon: records, helpers, controllers, demo data.

`host.addon.database.prepare_database(database, seed=...)` readies a database
for the addon: tables of every model, the numbering sequences, and the demo
data on request.  This package's own import stays light: the sandbox shares
its pure request/reply forms (`host.addon.services`).
"""
