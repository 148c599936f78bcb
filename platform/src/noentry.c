/* Nothing of its own: the variant is jurixcore without the run-time entry points. */
