"""What the host, browser and load tests share: the web servers we ship
templates for, the example daemon's log and processes, and one fixture that
sets a site up and takes it down again."""
