window.gatewayConfig = {loaded: true};
