// libquilt.so itself. Loading runs the static set-up of the subsystems (the
// satellite base URLs among them) and unloading their tear-down; there is no
// initialisation export and no entry routine beyond that.
