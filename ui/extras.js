// Import dialogs and Bedrock instances.
