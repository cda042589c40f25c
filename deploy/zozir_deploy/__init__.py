"""What renders the templates in deploy/ (templates), for deploy/render.py
and the Debian package's build; the harness that runs hosts with them is
zozir_harness, in harness/."""
