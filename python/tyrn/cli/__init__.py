"""The `tyrn` command: one module per subcommand, and what they share (`common`)."""
